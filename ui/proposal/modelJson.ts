// Reading the JSON value out of a model's reply: small models wrap it in a
// reasoning block or a Markdown fence even when told not to.

export const replyTooLong = "模型结果过长，请缩短输入后重试";
export const replyNotJson = "模型没有返回有效提案。原文已保留，可以重试。";

const maxReplyLength = 100_000;

/**
 * The JSON value of a reply: refused over 100,000 UTF-16 units before any
 * parsing; every <think>…</think> block removed, the rest trimmed, a leading
 * ``` or ```json fence and a trailing ``` fence removed, then parsed. Every
 * step reads the text once: a reply may hold a long run of white space, and
 * a pattern that scans such a run again from each of its characters would
 * hold the page for seconds.
 */
export function parseModelJson(text: string): unknown {
  if (text.length > maxReplyLength) throw new Error(replyTooLong);
  let cleaned = withoutThinking(text).trim();
  cleaned = cleaned.replace(/^```(?:json)?\s*/i, "");
  if (cleaned.endsWith(fence)) cleaned = cleaned.slice(0, -fence.length).trimEnd();
  try {
    return JSON.parse(cleaned);
  } catch {
    throw new Error(replyNotJson);
  }
}

const fence = "```";
const thinkOpen = "<think>";
const thinkClose = "</think>";

/** The text without its <think> blocks, each from an opening tag to the nearest closing tag after it. */
function withoutThinking(text: string): string {
  let kept = "";
  let from = 0;
  for (;;) {
    const open = text.indexOf(thinkOpen, from);
    if (open < 0) break;
    const close = text.indexOf(thinkClose, open + thinkOpen.length);
    // Without a closing tag after this opening, none follows a later one either.
    if (close < 0) break;
    kept += text.slice(from, open);
    from = close + thinkClose.length;
  }
  return from === 0 ? text : kept + text.slice(from);
}

/** The first `max` UTF-16 units of a text, one fewer when the cut would split a surrogate pair. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const code = text.charCodeAt(max - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}
