// The Linux layer's sources live beside this file.
namespace mirelo::platform::linux_layer {}
