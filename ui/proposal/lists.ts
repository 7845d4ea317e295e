// The fixed vocabularies of a proposal, in the order the page shows them and
// the order the JSON Schema sent to models lists them. Changing an order
// changes the schema a model sees, so each list stays exactly as it is.

/** The twelve canonical entity types; also the type choices of the proposal editor. */
export const entityTypes = [
  "Generic",
  "Account",
  "Email",
  "Phone / SIM",
  "Bank Account",
  "Payment Card",
  "Subscription",
  "Domain",
  "Server",
  "Service",
  "Project",
  "Repository",
] as const;
export type EntityType = (typeof entityTypes)[number];

export const entityStatuses = ["ACTIVE", "NEEDS_REVIEW", "PLANNED", "ARCHIVED", "INACTIVE"] as const;
export type EntityStatus = (typeof entityStatuses)[number];

/** The twenty relation types of the memory, in the page's order. */
export const relationTypes = [
  "REGISTERED_WITH",
  "AUTHENTICATES_WITH",
  "RECOVERS_WITH",
  "OWNS_ADDRESS",
  "MANAGES",
  "USES",
  "DEPENDS_ON",
  "HOSTS",
  "HOSTED_ON",
  "CONNECTED_VIA",
  "EXPOSED_AT",
  "SOURCE_IN",
  "DEPLOYED_ON",
  "PAID_BY",
  "BILLED_FOR",
  "ISSUED_BY",
  "STORED_IN",
  "RELATED_TO",
  "OWNS",
  "MANAGED_BY",
] as const;
export type RelationType = (typeof relationTypes)[number];

/** The event types a proposal may create (the memory knows two more). */
export const proposedEventTypes = ["EXPIRY", "RENEWAL", "REVIEW", "CANCELLATION", "REMINDER"] as const;
export const eventPrecisions = ["day", "month", "year", "unknown"] as const;
export type EventPrecision = (typeof eventPrecisions)[number];
export const eventPolicies = ["AUTO_RENEW", "MANUAL", "DO_NOT_RENEW", "REVIEW"] as const;

const attributeLabels: Readonly<Record<string, string>> = {
  region: "地区",
  country: "国家 / 地区",
  provider: "服务商",
  carrier: "服务商",
  monthly_cost: "月费",
  monthly_cost_approximate: "费用为约数",
  currency: "币种",
  roles: "用途",
  role: "用途",
  decision: "目前决定",
  account_count: "账号总数",
  email: "邮箱",
  address: "地址",
  url: "网址",
  location: "位置",
  notes: "备注",
  renewal_policy: "续费策略",
};

/** The Chinese label of an attribute key; a key without a label is shown as itself. */
export function attributeLabel(key: string): string {
  return Object.hasOwn(attributeLabels, key) ? attributeLabels[key] : key;
}
