// An invented memory of the size and shape a long-time user builds up: for
// `count` entities, 1.5 × `count` relations and 1.3 × `count` events; names
// in Chinese and English; seven fields per entity; one hub (the main e-mail
// address) with 357 relations. Deterministic, so every run stores the same
// bytes. Used by the page's benchmarks; nothing here starts anything.
import { at } from "../tests/browser/records.mjs";

const brands = ["Orrin", "Kumo", "Sora", "Tama", "Velo", "Mirae", "Quill", "Basko", "Lumen", "Perrow", "青禾", "远山", "白鹭", "星河"];
const kinds = [
  ["Phone / SIM", "电话卡"],
  ["Email", "邮箱"],
  ["Subscription", "订阅"],
  ["Server", "主机"],
  ["Website Account", "网站账号"],
  ["Domain", "域名"],
  ["Payment Card", "银行卡"],
  ["Project", "项目"],
  ["Repository", "代码仓库"],
  ["Service", "服务"],
];
const regions = ["US", "JP", "CN", "HK", "TW", "日本", "美国", "新加坡"];
const relationTypes = ["REGISTERED_WITH", "AUTHENTICATES_WITH", "RECOVERS_WITH", "MANAGES", "USES", "DEPENDS_ON", "HOSTED_ON", "PAID_BY", "BILLED_FOR", "RELATED_TO"];
const eventTypes = ["EXPIRY", "RENEWAL", "REVIEW", "PAYMENT_DUE", "REMINDER"];
const policies = ["MANUAL", "AUTO_RENEW", "DO_NOT_RENEW", "REVIEW"];
const statuses = ["UPCOMING", "UPCOMING", "DONE", "DISMISSED"];

const id = (prefix, i) => `${prefix}-${String(i).padStart(6, "0")}`;
const field = (entityId, key, value, valueType = "text") => ({
  id: `${entityId}-${key}`,
  entityId,
  key,
  valueType,
  value,
  privacy: "PRIVATE",
  searchable: true,
  sourceOfTruth: null,
});

/** The memory's lists: `{ entities, relations, events }`. */
export function memory(count) {
  const entities = [];
  for (let i = 0; i < count; i++) {
    const entityId = id("ent", i);
    const [category, word] = kinds[i % kinds.length];
    const brand = brands[Math.floor(i / kinds.length) % brands.length];
    entities.push({
      id: entityId,
      name: i % 2 ? `${brand} ${word} ${i}` : `${brand} ${category} ${i}`,
      templateId: null,
      category,
      status: i % 11 === 0 ? "ARCHIVED" : "ACTIVE",
      privacy: "PRIVATE",
      tags: i % 5 === 0 ? ["常用", brand] : [brand],
      fields: [
        field(entityId, "region", regions[i % regions.length]),
        field(entityId, "provider", `${brand} Services International`),
        field(entityId, "login_email", `user${i % 97}@${brand.toLowerCase()}.example`),
        field(entityId, "plan", `方案 ${i % 13}：每月 ${(i % 50) + 5} 元，含 ${i % 7} 个附加项`),
        field(entityId, "monthly_cost", (i % 50) + 5, "number"),
        field(entityId, "console_url", `https://console.${brand.toLowerCase()}.example/account/${entityId}`, "url"),
        field(entityId, "memo", `备注 ${i}：第 ${i % 97} 组，最近一次检查在 2026 年 ${(i % 12) + 1} 月，负责人 ${brand}`),
      ],
      createdAt: at,
      updatedAt: at,
    });
  }

  const relations = [];
  const seen = new Set();
  const link = (source, type, target) => {
    const key = `${source}|${type}|${target}`;
    if (source === target || seen.has(key)) return false;
    seen.add(key);
    relations.push({ id: id("rel", relations.length), sourceId: source, type, targetId: target, note: relations.length % 9 ? null : "主要联系方式", privacy: "PRIVATE", createdAt: at });
    return true;
  };
  // The hub: the main e-mail address that 357 accounts hang on.
  if (count > 1) for (let i = 1; relations.length < Math.min(357, count - 1); i++) link(entities[i].id, "REGISTERED_WITH", entities[0].id);
  for (let i = 0; relations.length < Math.floor(count * 1.5) && i < count * 4; i++) {
    const source = entities[(i * 7 + 3) % count].id;
    const target = entities[(i * 13 + 1 + Math.floor(i / count)) % count].id;
    link(source, relationTypes[i % relationTypes.length], target);
  }

  const events = [];
  for (let i = 0; i < Math.floor(count * 1.3); i++) {
    const status = statuses[i % statuses.length];
    const month = String((i % 12) + 1).padStart(2, "0");
    const day = String((i % 28) + 1).padStart(2, "0");
    events.push({
      id: id("evt", i),
      entityId: entities[(i * 3) % count].id,
      type: eventTypes[i % eventTypes.length],
      dueAt: `${2026 + (i % 3)}-${month}-${day}`,
      duePrecision: "day",
      recurrence: i % 4 === 0 ? "yearly" : null,
      policy: policies[i % policies.length],
      status,
      note: i % 3 ? `到期前 ${i % 30} 天提醒` : null,
    });
  }
  return { entities, relations, events };
}
