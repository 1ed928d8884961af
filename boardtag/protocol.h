// The provisioning protocol: a production station sends command texts
// "<device> <command> <data>"; each is split into tokens and carried out by
// the handler its command word names.
#pragma once

// Carries out one received command text (zero-terminated; count is the number
// of bytes received, which may run past the zero). Returns the command
// handler's result, or -1 when the text is refused before reaching one. The
// trace of the command is left in stdout's buffer, for the caller to write
// out once the command is done.
int network_func_handle(const char *text, unsigned int count);
