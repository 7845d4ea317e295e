// Whether the user's own words ask to remove something from the memory, and
// whether they name what goes. A text is read clause by clause (cut at the
// separators of words.ts); letters are compared without regard to case, and
// English words count only as whole words (ASCII letters, digits and "_"
// make up a word, so "删除delete" still holds "delete").
import { accessible, type MemoryEntity, type MemorySnapshot } from "./memory";
import {
  cancelWord,
  clauseSeparators,
  deleteVerbs,
  deleteWords,
  englishDeleteVerbs,
  englishNegations,
  negationPrefixes,
  partWords,
  reminderWord,
  unlinkWords,
  wholeWords,
} from "./words";

const escape = (word: string) => word.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const wordChar = "[a-z0-9_]";

function alternatives(words: readonly string[]): string {
  return words.map(escape).join("|");
}

/** A matcher for a list of lower-case entries: English ones as whole words, the others as plain substrings. */
export function wordMatcher(words: readonly string[]): (lowered: string) => boolean {
  const english = words.filter((w) => /[a-z]/.test(w));
  const other = words.filter((w) => !/[a-z]/.test(w));
  const whole = english.length ? new RegExp(`(?<!${wordChar})(?:${alternatives(english)})(?!${wordChar})`) : null;
  return (lowered) => other.some((w) => lowered.includes(w)) || (whole !== null && whole.test(lowered));
}

const hasDeleteWord = wordMatcher(deleteWords);
const hasUnlinkWord = wordMatcher(unlinkWords);
const hasPartWord = wordMatcher(partWords);
const hasWholeWord = wordMatcher(wholeWords);
const negatedDelete = new RegExp(
  `(?:${alternatives(negationPrefixes)})\\s*(?:${alternatives(deleteVerbs)})` +
    `|(?<!${wordChar})(?:${alternatives(englishNegations)})\\s+(?:${alternatives(englishDeleteVerbs)})(?!${wordChar})`,
);
const separators = new RegExp(`[${clauseSeparators.join("")}]`);

/** The text cut at every clause separator (empty ones included). */
export function clauses(text: string): string[] {
  return text.split(separators);
}

function clauseHasDeleteIntent(clause: string): boolean {
  const lowered = clause.toLowerCase();
  return hasDeleteWord(lowered) && !negatedDelete.test(lowered);
}

/** True when some clause holds a delete word and no negated delete: "删除 A，不要删除 B" yes, "别忘了删除 A" no. */
export function hasDeleteIntent(text: string): boolean {
  return clauses(text).some(clauseHasDeleteIntent);
}

/** True with delete intent, with an unlink word anywhere, or with 取消 followed later on the same line by 提醒. */
export function hasRemovalIntent(text: string): boolean {
  if (hasDeleteIntent(text)) return true;
  const lowered = text.toLowerCase();
  return hasUnlinkWord(lowered) || cancelThenReminder(lowered);
}

/**
 * 取消 followed later on the same line by 提醒, in one pass: a pattern that
 * scanned each line again from each of its 取消 would take the square of the
 * text's length.
 */
function cancelThenReminder(text: string): boolean {
  let reminder = -1;
  for (let from = 0; ; ) {
    const cancel = text.indexOf(cancelWord, from);
    if (cancel < 0) return false;
    const after = cancel + cancelWord.length;
    if (reminder < after) reminder = text.indexOf(reminderWord, after);
    if (reminder < 0) return false;
    const lineEnd = text.indexOf("\n", cancel);
    if (lineEnd < 0 || reminder < lineEnd) return true;
    from = lineEnd + 1;
  }
}

/**
 * The words by which a lower-cased name can be named on its own: every run
 * of a letter and two or more of a-z, 0-9, "@", ".", "_", "+", "-", and every
 * run of two or more CJK unified ideographs.
 */
export function nameWords(loweredName: string): string[] {
  return loweredName.match(/[a-z][a-z0-9@._+-]{2,}|[\u4e00-\u9fff]{2,}/g) ?? [];
}

/** With both lower-cased and in NFKC form, the clause holds the whole name or one of its name words. */
export function mentionsEntity(clause: string, entity: Pick<MemoryEntity, "name">): boolean {
  const text = clause.toLowerCase().normalize("NFKC");
  const name = entity.name.toLowerCase().normalize("NFKC");
  // An empty name would be found in every text; it names nothing.
  if (name === "") return false;
  return text.includes(name) || nameWords(name).some((w) => text.includes(w));
}

/**
 * True when one clause of `text` asks to delete the entity as a whole and
 * names it unambiguously among the snapshot's accessible entities: by its
 * whole lower-cased name when exactly one holds that name, else by a name
 * word that exactly one accessible name contains.
 */
export function namesDeleteTarget(text: string, entity: MemoryEntity, snapshot: MemorySnapshot): boolean {
  const n = entity.name.toLowerCase();
  const names = snapshot.entities.filter(accessible).map((e) => e.name.toLowerCase());
  return clauses(text).some((clause) => {
    if (!clauseHasDeleteIntent(clause)) return false;
    if (!mentionsEntity(clause, entity)) return false;
    const lowered = clause.toLowerCase();
    if (hasPartWord(lowered) && !hasWholeWord(lowered)) return false;
    if (lowered.includes(n)) return names.filter((other) => other === n).length === 1;
    return nameWords(n).some((w) => lowered.includes(w) && names.filter((other) => other.includes(w)).length === 1);
  });
}

/** True when some clause has removal intent on its own and mentions the entity. */
export function removalMentions(text: string, entity: Pick<MemoryEntity, "name">): boolean {
  return clauses(text).some((clause) => hasRemovalIntent(clause) && mentionsEntity(clause, entity));
}
