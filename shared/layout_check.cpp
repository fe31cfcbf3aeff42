// Compile-time checks of the shared layouts (filled in with the definitions).
