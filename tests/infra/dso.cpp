// Loaded with dlopen by support_test.cpp; its imports must bind to the test
// executable's __android_log_print and ioctl.
#include <sys/ioctl.h>

#include <android/log.h>

extern "C" __attribute__((visibility("default"))) int gptl_infra_dso_log(const char *text) {
    return __android_log_print(ANDROID_LOG_ERROR, "infra_dso", "%s", text);
}

extern "C" __attribute__((visibility("default"))) int gptl_infra_dso_ioctl(int fd,
                                                                           unsigned long req,
                                                                           void *arg) {
    return ioctl(fd, req, arg);
}
