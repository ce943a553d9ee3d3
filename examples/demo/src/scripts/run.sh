#!/bin/sh
echo "demo firmware"
