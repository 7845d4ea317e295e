// Reading the JSON value out of a model's reply: small models wrap it in a
// reasoning block or a Markdown fence even when told not to.

export const replyTooLong = "模型结果过长，请缩短输入后重试";
export const replyNotJson = "模型没有返回有效提案。原文已保留，可以重试。";

const maxReplyLength = 100_000;

/**
 * The JSON value of a reply: refused over 100,000 UTF-16 units before any
 * parsing; every <think>…</think> block removed, the rest trimmed, a leading
 * ``` or ```json fence and a trailing ``` fence removed, then parsed.
 */
export function parseModelJson(text: string): unknown {
  if (text.length > maxReplyLength) throw new Error(replyTooLong);
  const cleaned = text
    .replace(/<think>[\s\S]*?<\/think>/g, "")
    .trim()
    .replace(/^```(?:json)?\s*/i, "")
    .replace(/\s*```$/, "");
  try {
    return JSON.parse(cleaned);
  } catch {
    throw new Error(replyNotJson);
  }
}

/** The first `max` UTF-16 units of a text, one fewer when the cut would split a surrogate pair. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}
