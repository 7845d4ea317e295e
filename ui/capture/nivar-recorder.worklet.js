// Runs on the audio rendering thread: mixes the microphone to mono and hands
// the page buffers of 4,096 samples. Each buffer is transferred, never shared,
// and the worklet's own copy is zeroed after every send.
class NivarPcmRecorder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.buffer = new Float32Array(4096);
    this.length = 0;
    this.port.onmessage = (event) => {
      if (event.data && event.data.type === "flush") {
        this.send();
        this.port.postMessage({ type: "flushed" });
      }
    };
  }

  send() {
    if (this.length === 0) return;
    const samples = this.buffer.slice(0, this.length);
    this.buffer.fill(0);
    this.length = 0;
    this.port.postMessage({ type: "samples", samples }, [samples.buffer]);
  }

  process(inputs) {
    const channels = inputs[0];
    if (!channels || channels.length === 0) return true;
    const frames = channels[0].length;
    for (let i = 0; i < frames; i++) {
      let sum = 0;
      // A missing or NaN sample counts as silence.
      for (const channel of channels) sum += channel[i] || 0;
      this.buffer[this.length++] = sum / channels.length;
      if (this.length === this.buffer.length) this.send();
    }
    return true;
  }
}

registerProcessor("nivar-pcm-recorder", NivarPcmRecorder);
