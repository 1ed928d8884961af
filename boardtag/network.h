// TCP command service on eth0, port 37774: a production station sends command
// texts "<device> <command> <data>" and gets "ok" or "error" back for each.
#pragma once

#include <csignal>

// Listening socket and the connection being served; -1 while not open. Read
// by the SIGINT handler, hence volatile sig_atomic_t (an int).
extern volatile sig_atomic_t sockfd;
extern volatile sig_atomic_t clientfd;

// Runs the service until a client sends a text containing "exit" (returns 0)
// or a set-up step or accept fails (returns -1). The listening socket is
// closed on return.
int network_boardtag_func_start();

// Closes the client connection and the listening socket where they are open.
// Async-signal-safe: meant for the SIGINT handler.
void network_socket_stop();

// Carries out one received command text (zero-terminated; count is the number
// of bytes received, which may run past the zero). Returns the command
// handler's result, or -1 when the text is refused before reaching one.
int network_func_handle(const char *text, unsigned int count);
