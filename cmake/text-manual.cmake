# Renders the man page PAGE as plain text with CR LF line ends into OUT: the manual
# the Windows package carries, with the Windows rules (register W) and no
# hyphenation. Also writes LICENSE, with CR LF line ends, to LICENSE_OUT.
find_program(GROFF groff REQUIRED)
execute_process(COMMAND ${GROFF} -t -man -Tascii -P-cbou -rW1 -rHY=0 ${PAGE}
                OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")

file(READ ${LICENSE} licence)
string(REPLACE "\r\n" "\n" licence "${licence}")
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${LICENSE_OUT} "${licence}")
