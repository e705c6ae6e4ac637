# Placeholder until the built-in boot-loader images are generated.
add_library(builtin_loaders INTERFACE)
