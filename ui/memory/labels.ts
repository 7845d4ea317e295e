// The words with which the memory views and the editor show stored codes.
// Every label function answers its argument unchanged when it has no entry,
// so a code written by a newer program still shows as itself.
import { relationTypes } from "../proposal/lists";

const lookup =
  (table: Readonly<Record<string, string>>) =>
  (code: string): string =>
    Object.hasOwn(table, code) ? table[code] : code;

/** The Memory list's filter groups, in button order, with the categories each holds. */
export const categoryGroups: readonly { label: string; categories: readonly string[] }[] = [
  { label: "账号", categories: ["Account", "Identity", "Website Account", "AI Provider Account"] },
  { label: "通信", categories: ["Email", "Phone / SIM", "SIM"] },
  { label: "资金", categories: ["Bank Account", "Payment Card"] },
  { label: "服务", categories: ["Subscription", "Service"] },
  { label: "设施", categories: ["Domain", "Server"] },
  { label: "项目", categories: ["Project", "Repository"] },
  { label: "其他", categories: ["Generic"] },
];

/** The label of the group holding `category`; "其他" for a category in no group. */
export function categoryGroup(category: string): string {
  return categoryGroups.find((g) => g.categories.includes(category))?.label ?? "其他";
}

export const categoryLabel = lookup({
  Account: "账号",
  Identity: "登录身份",
  "Website Account": "网站账号",
  "AI Provider Account": "AI 账号",
  Email: "邮箱",
  "Phone / SIM": "号码",
  SIM: "号码",
  "Bank Account": "银行账户",
  "Payment Card": "银行卡",
  Subscription: "订阅",
  Service: "服务",
  Domain: "域名",
  Server: "服务器",
  Project: "项目",
  Repository: "代码库",
  Generic: "其他",
});

export const statusLabels: Readonly<Record<string, string>> = {
  ACTIVE: "在用",
  NEEDS_REVIEW: "待整理",
  PLANNED: "计划中",
  ARCHIVED: "已归档",
  INACTIVE: "停用",
};
export const statusLabel = lookup(statusLabels);

export const eventTypeLabels: Readonly<Record<string, string>> = {
  EXPIRY: "到期",
  RENEWAL: "续费",
  REVIEW: "检查",
  PAYMENT_DUE: "付款",
  CANCELLATION: "取消",
  REMINDER: "提醒",
  CUSTOM: "自定义",
};
export const eventTypeLabel = lookup(eventTypeLabels);

const relationLabels = [
  "注册邮箱", "登录身份", "找回方式", "拥有地址", "管理", "使用", "依赖", "托管", "托管于", "连接方式",
  "访问地址", "源码位于", "部署于", "付款方式", "支付对象", "发行方", "保存于", "相关", "拥有", "由其管理",
];
export const relationLabel = lookup(Object.fromEntries(relationTypes.map((type, i) => [type, relationLabels[i]])));

/** The relation graph's filter groups, in button order; types in no group show only under "全部关系". */
export const relationGroups: readonly { label: string; types: readonly string[] }[] = [
  { label: "登录", types: ["AUTHENTICATES_WITH", "REGISTERED_WITH"] },
  { label: "找回", types: ["RECOVERS_WITH"] },
  { label: "归属", types: ["OWNS", "OWNS_ADDRESS", "MANAGES", "MANAGED_BY", "ISSUED_BY"] },
  { label: "付款", types: ["PAID_BY", "BILLED_FOR"] },
  { label: "托管", types: ["HOSTED_ON", "HOSTS", "EXPOSED_AT"] },
  { label: "依赖", types: ["DEPENDS_ON", "USES", "CONNECTED_VIA"] },
  { label: "部署", types: ["SOURCE_IN", "DEPLOYED_ON"] },
];

/** An event's handling word on Home: "不续费", "到期" or "待处理". */
export function agendaWord(event: { type: string; policy?: string | null }): string {
  if (event.policy === "DO_NOT_RENEW") return "不续费";
  return event.type === "EXPIRY" ? "到期" : "待处理";
}
