// How the page writes stored values and due dates for people.

/** A list joined by " · ", an object as its JSON text, anything else as text; absent is empty. */
export function displayValue(value: unknown): string {
  if (value === undefined || value === null) return "";
  if (Array.isArray(value)) return value.map((v) => displayValue(v)).join(" · ");
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

const yearOrMonth = /^\d{4}(-\d{2})?$/;
const shortDate = new Intl.DateTimeFormat("zh-CN", { dateStyle: "short" });

/** A due date: "日期待定" when empty, a bare year or month as written, else the zh-CN short date. */
export function displayDate(text: string | null | undefined): string {
  if (!text) return "日期待定";
  if (yearOrMonth.test(text)) return text;
  // A bare day is a calendar date, not midnight UTC: read as UTC it would
  // show the day before west of Greenwich.
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  const time = day ? new Date(Number(day[1]), Number(day[2]) - 1, Number(day[3])).getTime() : Date.parse(text);
  return Number.isNaN(time) ? text : shortDate.format(time);
}
