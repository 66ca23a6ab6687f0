// The call that makes a pending file durable before it is moved onto its
// target, replaceable so that its failure can be brought about. Internal to
// the library.
#pragma once

// Called by PendingFile::commit() on the pending file; ::fsync unless
// replaced. A failure (-1 with errno) leaves the target untouched.
extern int (*pending_file_fsync)(int fd);
