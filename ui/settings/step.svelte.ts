// The common step of the settings' panels and self-host components: busy
// while the action runs, the panel's own message line cleared before it and
// holding its failure after it. Each panel words a failure its own way.
import { errorText } from "../host/bridge";

export class PanelStep {
  busy = $state(false);
  message = $state("");

  async run(action: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.message = "";
    try {
      await action();
    } catch (failure) {
      this.message = this.failureText(failure);
    } finally {
      this.busy = false;
    }
  }

  /** The message line's text for a failure. */
  protected failureText(failure: unknown): string {
    return errorText(failure);
  }
}
