#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# caller-pops.sh LIBRARY: every exported function returns with a plain
# `ret`, leaving its arguments for the caller to remove as the host's C
# calls expect. A callee-pops convention shows as `ret $N`.
set -eu
lib=$1
bad=0
for f in SetComInfo RegistCallBackFuncIntf FlashLocalRegister QueryFinishFlag ComCommunication DataCom \
         PLCAddressChangeIntef ReCreatReadVarList AddListReadVar AddListWriteVar AddListOnceReadVar \
         GetRegisterData SetRegisterData; do
  body=$(objdump -d --no-show-raw-insn --disassemble="$f" "$lib" | sed -n "/<$f>:/,\$p")
  if [ -z "$body" ]; then
    echo "caller-pops: $f not found in $lib"; bad=1
  elif printf '%s\n' "$body" | grep -Eq 'ret[lw]? +\$'; then
    echo "caller-pops: $f pops its own arguments:"; printf '%s\n' "$body" | grep -E 'ret[lw]? +\$'; bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "caller-pops: 13 exported functions leave their arguments to the caller"
exit "$bad"
