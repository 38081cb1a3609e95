// Socket plumbing shared by the helper and its clients. Every wait is bounded.
#ifndef ZNKORVO_WIRE_H
#define ZNKORVO_WIRE_H

#include "protocol.h"

#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace znkorvo {

// Fills addr for the socket in the driver home (folder ends in "/"). Paths too long for sun_path go through
// /proc/self/fd of an open handle on the folder, kept in *dirFd (close it after bind/connect; -1 if unused).
bool socketAddress(const std::string& folder, sockaddr_un* addr, socklen_t* len, int* dirFd);

// Connects to the helper of the driver home. -1 when none accepts (errno tells why).
int connectHelper(const std::string& folder, int timeoutMs);

// Sends one message; false on error or when the peer does not take it within timeoutMs.
bool sendMessage(int fd, const void* data, size_t size, int timeoutMs);

// Receives one message into buffer; its size, 0 on an orderly close, -1 on error or timeout (errno
// ETIMEDOUT), -2 when the message was larger than capacity.
long receiveMessage(int fd, void* buffer, size_t capacity, int timeoutMs);

// One request and its reply. False when the helper cannot be reached or does not answer in time.
struct Reply
{
    bool ok = false;
    int value = 0;
    std::string text;
};
bool request(int fd, znproto::Op op, int a, int b, const void* payload, size_t size, Reply* reply,
             int timeoutMs);

// A message from the helper read by a client: a reply (OpReply; its success, value and text in *reply), false
// for anything else; an event batch (OpEvents), the number of its records, -1 for anything else.
bool parseReply(const char* message, size_t size, Reply* reply);
int eventCount(const char* message, size_t size);

long long monotonicNs();

} // namespace znkorvo

#endif
