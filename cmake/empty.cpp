// Placeholder translation unit for a folder that has no units yet.
