// Placeholders so the tree links while speech recognition is being written.
#include "commands.h"
#include "vocabulary.h"

namespace mirelo {
namespace {
Answer not_yet(const char* name) { return Rejection{std::string("not available yet: ") + name}; }
}  // namespace
Answer cmd::model_status(App&, const Args&) { return not_yet("model_status"); }
Answer cmd::download_model(App&, const Args&) { return not_yet("download_model"); }
Answer cmd::cancel_model_download(App&, const Args&) { return not_yet("cancel_model_download"); }
}  // namespace mirelo
