# Renders the man page PAGE as plain text with CR LF line ends into OUT: the manual
# the Windows package carries.
find_program(GROFF groff REQUIRED)
execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
