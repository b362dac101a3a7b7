// Compiles nothing: the target that holds it builds the shared precompiled headers.
