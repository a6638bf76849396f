// Leaving the audio job (uprocutil.h): for a child that TChildProcess started
// but that is not one of the program's audio helpers, so that quitting
// (ShutdownAudioJob) leaves it to its owner. The test programs start their
// servers and listeners this way, beside a host they quit in-process.
#pragma once

#include <sys/types.h>

// Takes Pid out of the audio job; nothing happens when it is not a member.
void LeaveAudioJob(pid_t Pid);
