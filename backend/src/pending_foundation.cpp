// Placeholders so the tree links while the foundation is being written; each goes when its real
// definition lands.
#include "commands.h"

namespace mirelo {

bool dispatch_command(App&, Call) { return false; }

}  // namespace mirelo
