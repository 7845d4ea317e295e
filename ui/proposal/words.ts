// The fixed vocabulary with which the page reads the user's own words for an
// intent to remove something. Entries are lower-case; texts are lower-cased
// before they are searched, and an entry written in English letters counts
// only as a whole word. Changing an entry changes which removals the page
// lets through, so the lists stay exactly as they are.

/** Characters that cut a text into clauses. */
export const clauseSeparators = ["，", ",", "。", "!", "！", "?", "？", ";", "；", "\n"] as const;

/** A clause holding one of these asks to remove something... */
export const deleteWords = ["删除", "删掉", "删去", "移除", "忘掉", "delete", "remove", "forget"] as const;

/** ...unless one of these prefixes, optional white space and one of the verbs below negate it ("别忘了删除" is negated)... */
export const negationPrefixes = ["不要", "别", "不能", "不想", "不用", "请勿", "勿", "不", "暂不", "先不"] as const;
export const deleteVerbs = ["删除", "删掉", "删去", "删", "移除", "忘掉", "忘"] as const;

/** ...or one of these, white space, and one of the English verbs do. */
export const englishNegations = ["do not", "don't", "don\u2019t", "never"] as const;
export const englishDeleteVerbs = ["delete", "remove", "forget"] as const;

/** Words that ask to undo a link or clear something; never tested for negation. */
export const unlinkWords = ["解绑", "解除", "去掉", "清空", "不再绑定", "不再关联", "unlink", "disconnect"] as const;

/** A delete clause that speaks of one of these parts of a record is about the part... */
export const partWords = [
  "属性", "字段", "月费", "费用", "备注", "提醒", "关联", "关系", "绑定",
  "field", "attribute", "reminder", "event", "relation", "link",
] as const;

/** ...unless it also speaks of the whole record. */
export const wholeWords = ["整条", "整个", "连同", "及其", "和它的", "以及它的", "entire", "including"] as const;

/** Together on one line, in this order, these ask to cancel a reminder. */
export const cancelWord = "取消";
export const reminderWord = "提醒";

/** Words that retire something rather than remove it; they choose the edit prompt. */
export const retireWords = ["不用了", "不再使用", "放弃", "停用", "注销", "归档", "retire", "deactivate", "archive", "abandon"] as const;

/** Topic words that choose the worked examples of the edit prompt. */
export const fieldTopicWords = ["属性", "字段", "月费", "费用", "备注", "field", "attribute"] as const;
export const reminderTopicWords = ["提醒", "复查", "reminder", "event"] as const;
export const relationTopicWords = ["关联", "关系", "绑定", "解绑", "relation", "link", "unlink", "disconnect"] as const;
