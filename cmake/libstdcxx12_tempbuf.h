// Read first by every C++ file that clang compiles (CMakeLists.txt). libstdc++ before 13 calls
// its own deprecated std::get_temporary_buffer inside std::stable_sort, std::stable_partition
// and std::inplace_merge without hiding the call, and clang 18 and later report a deprecated name
// used in a system header when user code instantiates it: every std::stable_sort of ours would
// warn. The warning is off for that one header alone; a deprecated name used anywhere else,
// std::get_temporary_buffer in our own code among them, still warns.
#include <version>
#if defined(__clang__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE < 13
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
#endif
