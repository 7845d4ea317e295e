// The model configuration as the page holds it, and the local defaults.

export interface AiConfig {
  kind: string;
  baseUrl: string;
  model: string;
  apiKey: string;
  responseFormat: string;
}

/** Where a new local configuration starts: the program-managed runtime on its fixed loopback port. */
export const defaultAiConfig: Readonly<AiConfig> = Object.freeze({
  kind: "local",
  baseUrl: "http://127.0.0.1:11435",
  model: "qwen3.5:4b-q4_K_M",
  apiKey: "",
  responseFormat: "json_object",
});

export interface LocalModel {
  model: string;
  name: string;
  label: string;
  size: string;
  description: string;
}

/** The two local models offered, lighter first. */
export const localModelCatalogue: readonly Readonly<LocalModel>[] = Object.freeze([
  Object.freeze({
    model: "qwen3.5:2b-q4_K_M",
    name: "Qwen3.5 2B",
    label: "轻量模型",
    size: "约 1.9 GB",
    description: "占用较少；复合增删需要仔细检查。",
  }),
  Object.freeze({
    model: "qwen3.5:4b-q4_K_M",
    name: "Qwen3.5 4B",
    label: "均衡 · 推荐",
    size: "约 3.4 GB",
    description: "更适合混合增删；占用和等待时间更高。",
  }),
]);
