// The one set of sanitizer suppressions of this build: libraries we call
// whose own leaks and hand-made synchronisation the sanitizers would blame
// on us. Linked into every executable of a sanitizer build (cmake/Pelio.cmake),
// tests, benchmarks, peers and products alike, since any of them may open an
// HEVC session or draw text; each entry names the library and why.
//
// Only library names go here, never our own files or functions: a real leak
// or race in our code must still fail the build.

extern "C" {

const char* __lsan_default_suppressions();
const char* __tsan_default_suppressions();

const char* __lsan_default_suppressions() {
  return
      // libx265 3.5 loses some memory in every encoder it opens and closes
      // (frame filters, copied parameter strings).
      "leak:libx265.so\n"
      // fontconfig and pango keep process-wide caches (font sets, metrics, a
      // worker thread's patterns) that they never free; the leak checker
      // would blame whoever asked first.
      "leak:libfontconfig.so\n"
      "leak:libpango-1.0.so\n"
      "leak:libpangoft2-1.0.so\n"
      "leak:libglib-2.0.so\n";
}

const char* __tsan_default_suppressions() {
  return
      // Pango matches fonts on a thread of its own ("[pango] FcFontSetMatch")
      // and hands the result over through glib's futex-based locks, which the
      // thread checker cannot see.
      "race:libglib-2.0.so\n"
      // libx265's thread pool hands work between its workers through its own
      // lock-free queues and events, which the thread checker cannot follow.
      "race:libx265.so\n"
      "race:libpangoft2-1.0.so\n"
      "race:libfontconfig.so\n"
      "race:libpango-1.0.so\n";
}

}  // extern "C"
