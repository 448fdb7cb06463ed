"""A PyTorch module for the pytorch tests (importable, so that MLflow pickles
it by reference)."""

import torch


class TwoMethods(torch.nn.Module):
    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.linear = torch.nn.Linear(2, 3)

    def forward(self, x):
        return torch.relu(self.linear(x))

    def scaled(self, x):
        # Not forward: gets the raw sample and returns it as computed.
        return x * 3
