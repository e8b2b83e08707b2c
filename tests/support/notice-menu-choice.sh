#!/bin/sh
# Stands in for dmenu in dunst's context menu: keeps the lines dunst offers in
# $NOTICE_MENU_CHOICE.offered and prints the first that holds the text in $NOTICE_MENU_CHOICE.
offered=$(cat)
printf '%s\n' "$offered" > "$NOTICE_MENU_CHOICE.offered"
want=$(cat "$NOTICE_MENU_CHOICE" 2>/dev/null)
[ -n "$want" ] && printf '%s\n' "$offered" | grep -F -m 1 -- "$want"
exit 0
