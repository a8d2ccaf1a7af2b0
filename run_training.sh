#!/bin/bash
# Written anew before every fine-tuning run; this copy only marks where the launch script lives.
echo "No fine-tuning run has been prepared yet."
