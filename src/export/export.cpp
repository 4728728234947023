// The document writers and the export entry points.
