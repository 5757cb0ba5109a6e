@0xab1def8e48fe1492;
# The echo of the call-path benchmark, as a Cap'n Proto RPC interface.

interface Echo {
  call @0 (payload :Data) -> (payload :Data);
}
