# The bundle is inlined into a <script> element: it must not end it early.
file(READ ${FILE} text)
string(FIND "${text}" "</script" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${FILE} holds \"</script\" and cannot be inlined into the viewer page")
endif()
