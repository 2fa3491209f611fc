// Anchor for the components library (keeps the target non-empty).
