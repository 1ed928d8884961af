// SIGINT in a process that has imported pinbus: it stops the watchers and
// ends the process with status 1 through the interpreter. The handler stops
// the watchers and has the main thread raise SystemExit(1), so that finally
// blocks run and buffered files are flushed. A second SIGINT, or an exit not
// done within EXIT_GRACE_SECONDS, ends the process at once with _exit(1).
#pragma once

// Once per process, at import (interpreter lock held). Where the
// interpreter's own SIGINT handling cannot be taken over (pinbus imported
// outside the main thread), every SIGINT ends the process at once.
void take_over_sigint();
