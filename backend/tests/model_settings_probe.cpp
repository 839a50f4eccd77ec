// Prints what this build took from its settings: the asset host and the download table the model
// download uses, one "name digest" line per row.
#include <cstdio>

#include "model.h"

int main() {
  std::printf("host %.*s\n", int(mirelo::MODEL_ASSET_HOST.size()), mirelo::MODEL_ASSET_HOST.data());
  for (const auto& file : mirelo::MODEL_FILES)
    std::printf("%.*s %.*s\n", int(file.remote_name.size()), file.remote_name.data(), int(file.sha256.size()),
                file.sha256.data());
  return 0;
}
