// Svelte 5 compiles TypeScript in components itself; nothing to preprocess.
export default {};
