# Language, warning and sanitizer settings, linked only by the project's own
# targets.
# Language and warnings alone, for a program that must not be sanitized.
add_library(talvirune_warnings INTERFACE)
target_compile_features(talvirune_warnings INTERFACE cxx_std_20)
target_compile_options(talvirune_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion)
# Off by default: a newer compiler's new warning must not break a packager's
# build. scripts/test and CI turn it on.
if(TALVIRUNE_WERROR)
  target_compile_options(talvirune_warnings INTERFACE -Werror)
endif()

add_library(talvirune_standard INTERFACE)
target_link_libraries(talvirune_standard INTERFACE talvirune_warnings)

add_library(talvirune_sanitizers INTERFACE)
target_compile_options(talvirune_sanitizers INTERFACE
  -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
target_link_options(talvirune_sanitizers INTERFACE -fsanitize=address,undefined)
if(TALVIRUNE_SANITIZE)
  target_link_libraries(talvirune_standard INTERFACE talvirune_sanitizers)
endif()

# Data races between the server's threads. It cannot be combined with the
# address sanitizer, so it has a switch of its own.
add_library(talvirune_thread_sanitizer INTERFACE)
target_compile_options(talvirune_thread_sanitizer INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
target_link_options(talvirune_thread_sanitizer INTERFACE -fsanitize=thread)
if(TALVIRUNE_THREAD_SANITIZE)
  if(TALVIRUNE_SANITIZE)
    message(FATAL_ERROR "TALVIRUNE_THREAD_SANITIZE and TALVIRUNE_SANITIZE exclude each other")
  endif()
  target_link_libraries(talvirune_standard INTERFACE talvirune_thread_sanitizer)
endif()
