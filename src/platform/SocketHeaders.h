#pragma once

// The system's socket declarations (sockaddr_in, sockaddr_in6, inet_ntop,
// htons, ...) for the sources shared by every platform; they differ only in
// where the system keeps them. Included by .cpp files only: the public
// headers of platform stay free of system headers.

#ifdef _WIN32
#include "platform/WinSocket_win.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
