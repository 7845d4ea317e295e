// The page's model client as the browser journey drives it: a capture turned
// into a normalised proposal the way the capture workflow does it, with the
// provider the configuration picks and the page's own environment (preview
// mode: no back end, the model server called directly).
import type { AiConfig } from "../../proposal/config";
import type { MemorySnapshot } from "../../proposal/memory";
import { providerFor } from "../../proposal/providers";
import { normalizeProposal } from "../../proposal/rules";

export async function organize(config: AiConfig, rawText: string, snapshot: MemorySnapshot, now: string) {
  const proposal = await providerFor(config).parseCapture(rawText, { snapshot, now });
  return normalizeProposal(proposal, snapshot, rawText);
}

export async function healthy(config: AiConfig): Promise<boolean> {
  return providerFor(config).healthCheck();
}
