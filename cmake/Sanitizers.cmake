# Sanitizer builds are for running the tests: -O1 with line tables only (the last -O and -g win) builds a
# third faster than -O2 -g and still names every frame of a report.
if(NOT KORVO_SANITIZE STREQUAL "")
  add_compile_options(-O1 -g1)
endif()
if(KORVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KORVO_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KORVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KORVO_SANITIZE must be empty, 'address' or 'thread'")
endif()
