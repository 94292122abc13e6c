// libx265 3.5 loses some memory in every encoder it opens and closes
// (frame filters, copied parameter strings): a library leak, not ours, so
// the leak checker of sanitizer builds is told to pass over it.

extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
