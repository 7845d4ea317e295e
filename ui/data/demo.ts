// The demonstration memory of preview mode, built anew at every page load:
// fifteen entities, eight relations and three upcoming events. Every name is
// invented and every address sits in a reserved example domain.
import type { Sources } from "./ids";
import type { Entity, MemoryEvent, Relation, Snapshot } from "./types";

const day = 86_400_000;

type Values = Record<string, string | number>;
const demoEntities: [id: string, name: string, category: string, tags: string[], values: Values][] = [
  ["identity-postwell-us", "Postwell 账号 · 美区", "Identity", ["邮箱", "美区"], { provider: "Postwell", region: "US", role: "主力登录" }],
  ["identity-postwell-jp", "Postwell 账号 · 日区", "Identity", ["邮箱", "日区"], { provider: "Postwell", region: "JP", role: "备用登录" }],
  ["identity-edgeway", "Edgeway DNS 账号", "Identity", ["DNS", "CDN"], { provider: "Edgeway", origin: "https://dash.edgeway.example" }],
  ["email-main", "lin@example.com", "Email", ["邮箱"], { address: "lin@example.com", provider: "Postwell" }],
  ["email-jp", "lin.jp@example.net", "Email", ["邮箱", "日区"], { address: "lin.jp@example.net", provider: "Postwell" }],
  ["site-chirpnet", "Chirpnet", "Website Account", ["社交"], { username: "lin_notes", url: "https://chirpnet.example" }],
  ["site-picboard", "Picboard", "Website Account", ["社交", "图片"], { username: "linpics", url: "https://picboard.example" }],
  ["domain-lin", "lin-notes.example", "Domain", ["域名"], { fqdn: "lin-notes.example", registrar: "Namewell" }],
  ["server-home", "家用服务器", "Server", ["自托管"], { purpose: "家里的小主机", address: "192.0.2.10" }],
  ["project-vault", "密码库部署", "Project", ["自托管", "密码"], { purpose: "自托管的外部密码库，凭据只存在那里", url: "https://vault.lin-notes.example" }],
  ["project-ledger", "记账小工具", "Project", ["个人项目"], { purpose: "每月账单汇总" }],
  ["project-photos", "照片整理脚本", "Project", ["个人项目"], { purpose: "按日期归档照片" }],
  ["sim-jp", "日本电话卡", "SIM", ["电话", "日区"], { country: "JP", carrier: "Kumo Mobile" }],
  ["subscription-lumen", "Lumen AI 月度订阅", "Subscription", ["AI", "订阅"], { provider: "Lumen AI", cost: 20, renewal: "到期不续订" }],
  ["card-main", "常用信用卡", "Payment Card", ["付款"], { issuer: "Example Bank", last4: "••••" }],
];

const demoRelations: [source: string, type: string, target: string, daysAgo: number, note?: string][] = [
  ["identity-postwell-us", "OWNS_ADDRESS", "email-main", 90],
  ["identity-postwell-jp", "OWNS_ADDRESS", "email-jp", 90],
  ["site-chirpnet", "REGISTERED_WITH", "email-main", 60, "注册时用的主邮箱"],
  ["site-picboard", "REGISTERED_WITH", "email-jp", 60],
  ["identity-edgeway", "MANAGES", "domain-lin", 60],
  ["server-home", "HOSTS", "project-vault", 40],
  ["project-ledger", "USES", "project-photos", 20],
  ["subscription-lumen", "PAID_BY", "card-main", 20],
];

const demoEvents: [entityId: string, type: string, inDays: number, policy: string, note?: string][] = [
  ["subscription-lumen", "RENEWAL", 18, "DO_NOT_RENEW", "到期前确认已取消自动续费"],
  ["sim-jp", "REVIEW", 35, "REVIEW"],
  ["domain-lin", "EXPIRY", 92, "MANUAL"],
];

function fieldsOf(entityId: string, values: Values) {
  return Object.entries(values).map(([key, value]) => ({
    id: `${entityId}-${key}`,
    entityId,
    key,
    valueType: typeof value === "number" ? "number" : key === "url" || key === "origin" ? "url" : "text",
    value,
    privacy: "PRIVATE",
    searchable: true,
  }));
}

export function demoSnapshot(sources: Sources): Snapshot {
  const now = sources.now();
  const at = (offsetDays: number) => new Date(now + offsetDays * day).toISOString();
  const entities: Entity[] = demoEntities.map(([id, name, category, tags, values]) => {
    const moment = at(-Math.floor(sources.random() * 900));
    return {
      id,
      name,
      templateId: category.toLowerCase(),
      category,
      status: "ACTIVE",
      privacy: "PRIVATE",
      tags,
      fields: fieldsOf(id, values),
      createdAt: moment,
      updatedAt: moment,
    };
  });
  const relations: Relation[] = demoRelations.map(([sourceId, type, targetId, daysAgo, note], i) => ({
    id: `rel-${i + 1}`,
    sourceId,
    type,
    targetId,
    ...(note === undefined ? {} : { note }),
    privacy: "PRIVATE",
    createdAt: at(-daysAgo),
  }));
  const events: MemoryEvent[] = demoEvents.map(([entityId, type, inDays, policy, note], i) => ({
    id: `event-${i + 1}`,
    entityId,
    type,
    dueAt: at(inDays),
    policy,
    status: "UPCOMING",
    ...(note === undefined ? {} : { note }),
  }));
  return { revision: 1, entities, relations, events };
}
