// Picking the provider for a model configuration; one is made for each call.
import { ModelProvider, type ChatTransport, type Provider } from "./chat";
import { CloudModelProvider } from "./cloud";
import type { AiConfig } from "./config";
import { pageEnvironment, type ModelEnvironment } from "./environment";

/**
 * The vendor cloud for kind "cloud"; otherwise a chat provider, for kind
 * "local" with the JSON-object reply format the program-managed runtime
 * needs, for every other kind with the configuration unchanged.
 */
export function providerFor(config: AiConfig, transport?: ChatTransport, env: ModelEnvironment = pageEnvironment()): Provider {
  if (config.kind === "cloud") return new CloudModelProvider(env);
  if (config.kind === "local") return new ModelProvider({ ...config, responseFormat: "json_object" }, transport, env);
  return new ModelProvider(config, transport, env);
}
