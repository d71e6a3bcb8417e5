# Warning and sanitizer settings, linked only by the project's own targets.
add_library(talvirune_standard INTERFACE)
target_compile_options(talvirune_standard INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
# Off by default: a newer compiler's new warning must not break a packager's
# build. scripts/test and CI turn it on.
if(TALVIRUNE_WERROR)
  target_compile_options(talvirune_standard INTERFACE -Werror)
endif()
if(TALVIRUNE_SANITIZE)
  target_compile_options(talvirune_standard INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(talvirune_standard INTERFACE -fsanitize=address,undefined)
endif()
