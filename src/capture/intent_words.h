// The fixed vocabulary with which the capture workflow reads the user's own
// words for an intent to remove something from the memory.
//
// Every entry is lower-case and is searched as a plain substring of text that
// has already been lower-cased; the order of each list is the order in which
// its entries are tried. The apostrophe in the English phrases is U+0027:
// the typographic U+2019 is turned into it before the search. Changing an
// entry changes which removals the program accepts, so the lists stay exactly
// as they are.
#pragma once

#include <array>
#include <string_view>

namespace capture::words {

// Characters that cut a text into clauses: line feed, ! , ; ? in their ASCII
// and full-width forms, and the ideographic full stop. The ASCII full stop and
// white space do not cut ("v1.2" and "delete alpha" stay whole).
inline constexpr std::array<std::string_view, 10> clause_separators = {
    "\n", "!", ",", ";", "?", "\uFF01", "\uFF0C", "\uFF1B", "\uFF1F", "\u3002",
};

// A clause that holds one of these asks to remove something...
inline constexpr std::array<std::string_view, 8> delete_words = {
    "删除", "删掉", "删去", "移除", "忘掉", "delete", "remove", "forget",
};

// ...unless it also holds one of these (matched with exactly these spaces)...
inline constexpr std::array<std::string_view, 16> negated_delete_phrases = {
    "不要删",        "别删",          "不能删",        "不想删",       "不用删",         "不要移除",
    "不要忘",        "do not delete", "don't delete",  "never delete", "do not remove",  "don't remove",
    "never remove",  "do not forget", "don't forget",  "never forget",
};

// ...or, once all its white space is removed, one of these prefixes directly
// followed by one of the verbs below (10 x 7 negated pairs).
inline constexpr std::array<std::string_view, 10> negation_prefixes = {
    "不要", "别", "不能", "不想", "不用", "请勿", "勿", "不", "暂不", "先不",
};
inline constexpr std::array<std::string_view, 7> delete_verbs = {
    "删除", "删掉", "删去", "删", "移除", "忘掉", "忘",
};

// Words that ask to undo a link or to clear something; never tested for
// negation.
inline constexpr std::array<std::string_view, 8> unlink_words = {
    "解绑", "解除", "去掉", "清空", "不再绑定", "不再关联", "unlink", "disconnect",
};

// A delete clause that speaks of one of these parts of a record is about the
// part, not the whole record...
inline constexpr std::array<std::string_view, 15> part_words = {
    "属性", "字段", "月费", "费用", "备注", "提醒", "关联", "关系", "绑定",
    "field", "attribute", "reminder", "event", "relation", "link",
};

// ...unless it also speaks of the whole.
inline constexpr std::array<std::string_view, 8> whole_words = {
    "整条", "整个", "连同", "及其", "和它的", "以及它的", "entire", "including",
};

// Together, anywhere in a text, these two ask to cancel a reminder.
inline constexpr std::string_view cancel_word = "取消";
inline constexpr std::string_view reminder_word = "提醒";

}  // namespace capture::words
