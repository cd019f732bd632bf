"""The EVM wallet of the paying peer: signs the EIP-712 typed-data document in the file named
by the second argument with the secret key given (hex) as the first, over python3-ecdsa and
python3-pycryptodome (tests/support/evm_oracle.py), and prints the 0x-hex signature."""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import evm_oracle  # noqa: E402

with open(sys.argv[2]) as f:
    typed_data = json.load(f)
print(evm_oracle.sign_digest(int(sys.argv[1], 16), evm_oracle.typed_data_digest(typed_data)))
