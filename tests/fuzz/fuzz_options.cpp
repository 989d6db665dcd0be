// Defaults of every fuzz target.
//
// Sanitizers: the leak check is on, as in the sanitized build of the tests
// (a target that leaks on an input fails on it); a small quarantine of freed
// blocks, since the stand-ins allocate on every input.

extern "C" const char *__asan_default_options(void) {
  return "detect_leaks=1:quarantine_size_mb=16";
}

extern "C" const char *__ubsan_default_options(void) { return "print_stacktrace=1"; }
