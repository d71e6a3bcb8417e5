// Preloaded into the built program, makes curl_version_info report libcurl
// 7.81.0, an older version than the program needs, for the test of its
// version check. Everything else is the real library.
#include <curl/curl.h>
#include <dlfcn.h>

extern "C" curl_version_info_data* curl_version_info(CURLversion age) {
    using Real = curl_version_info_data* (*)(CURLversion);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "curl_version_info"));
    static curl_version_info_data reported = *real(age);
    reported.version_num = 0x075100;
    reported.version = "7.81.0";
    return &reported;
}
