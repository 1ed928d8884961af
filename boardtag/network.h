// TCP command service on eth0, port 37774: a production station sends command
// texts (protocol.h) and gets "ok" or "error" back for each.
#pragma once

// Runs the service until a client sends a text containing "exit" (returns 0)
// or a set-up step or accept fails (returns -1). The listening socket is
// closed on return.
int network_boardtag_func_start();

// For the SIGINT handler: true while the service is between two waits, when
// stdout's buffer may hold trace the handler cannot write out. The service
// then raises the signal again at its next wait, after writing the trace.
// Async-signal-safe.
bool network_postpone_interrupt();

// Closes the client connection and the listening socket where they are open.
// Async-signal-safe: meant for the SIGINT handler.
void network_socket_stop();
