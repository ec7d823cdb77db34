// Where UDPipe's registrations of static destructors go (see CMakeLists.txt): each is dropped, so
// that its object lives until the process ends. Same signature as __cxa_atexit; 0 is success.
extern "C" int lum_udpipe_keep_static(void (*)(void*), void*, void*) { return 0; }
