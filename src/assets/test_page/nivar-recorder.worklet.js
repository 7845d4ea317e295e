// Stand-in for the recorder worklet: passes nothing on.
class NivarRecorder extends AudioWorkletProcessor {
  process() {
    return true;
  }
}
registerProcessor('nivar-recorder', NivarRecorder);
