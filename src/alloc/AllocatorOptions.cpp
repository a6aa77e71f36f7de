// Linked into every executable that uses jemalloc (see the top CMakeLists).
//
// jemalloc hands pages it no longer needs back to the system, and without a thread of its own it
// does so inside whatever malloc or free call comes due, on any thread. On a virtual machine
// each hand-back flushes every core's address cache, and one such call on the window's thread
// held it for tens of milliseconds while an account was being removed. One background thread does
// that work instead.
// Read by jemalloc when it starts (the MALLOC_CONF variable, when set, is read after it).
extern "C" const char* malloc_conf;
const char* malloc_conf = "background_thread:true,max_background_threads:1";
