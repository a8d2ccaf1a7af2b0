"""The model runtimes that rigd runs in helper processes, one per loaded model, and their message channel."""
