# Run by `cmake --install`: writes the desktop entry and the AppStream file for the prefix the install
# goes to (the one given at install time, not only the configured one). The program's path in Exec is
# quoted only when it holds a character the desktop-entry rules reserve, since xdg-open's generic mode
# takes the first word of Exec as it stands.
set(program "${CMAKE_INSTALL_PREFIX}/${VARNELO_INSTALL_BINDIR}/varnelo-mail")
if(program MATCHES "[ \t\"'\\\\><~|&;$*?#()`%]")
  string(REPLACE "\\" "\\\\" program "${program}")
  string(REPLACE "\"" "\\\"" program "${program}")
  string(REPLACE "`" "\\`" program "${program}")
  string(REPLACE "$" "\\$" program "${program}")
  string(REPLACE "%" "%%" program "${program}")
  set(program "\"${program}\"")
  # The key's value is a string first: its backslashes are escaped once more.
  string(REPLACE "\\" "\\\\" program "${program}")
endif()
set(VARNELO_DESKTOP_EXEC "${program}")
configure_file("${VARNELO_DATA_SOURCE}/com.varnelo.mail.desktop.in" "${VARNELO_DATA_STAGE}/com.varnelo.mail.desktop" @ONLY)
configure_file("${VARNELO_DATA_SOURCE}/com.varnelo.mail.metainfo.xml.in" "${VARNELO_DATA_STAGE}/com.varnelo.mail.metainfo.xml" @ONLY)
