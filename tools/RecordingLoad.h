// RecordingLoad.h - a recording opened for `stream --file` and `serve --replay`: the session
// found, what the reader passed over and a cut last record said once on stderr, Ctrl-C honoured.
#ifndef TAVLEX_TOOL_RECORDING_LOAD_H
#define TAVLEX_TOOL_RECORDING_LOAD_H

#include <string>

#include "TavlexRecordedSession.h"

namespace tavlextool {

// Loads the session of `path`. False (said on stderr, "PATH: reason") when the file holds no
// usable session; a stop signal during the load ends the process (ExitInterrupted).
bool LoadRecording(const std::string& path, tavlexsim::RecordedSession& session);

} // namespace tavlextool

#endif // TAVLEX_TOOL_RECORDING_LOAD_H
